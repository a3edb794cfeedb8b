/* Result codes of the driver framework. */
#ifndef KIV_PLATFORM_HDF_BASE_H
#define KIV_PLATFORM_HDF_BASE_H

#include <stdint.h>

#define HDF_SUCCESS 0
#define HDF_FAILURE (-1)
#define HDF_ERR_NOT_SUPPORT (-2)
#define HDF_ERR_INVALID_PARAM (-3)
#define HDF_ERR_INVALID_OBJECT (-4)
#define HDF_ERR_MALLOC_FAIL (-6)

#endif

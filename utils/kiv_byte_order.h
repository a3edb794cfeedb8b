#ifndef KIV_UTILS_KIV_BYTE_ORDER_H
#define KIV_UTILS_KIV_BYTE_ORDER_H

// The driver's little-endian access; the helpers are public so that tools read the wire alike.
#include "v1_0/kiv_byte_order.h"

#endif

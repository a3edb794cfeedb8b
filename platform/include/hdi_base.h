/* Base of every HDI interface; the descriptor names the interface on the wire. */
#ifndef KIV_PLATFORM_HDI_BASE_H
#define KIV_PLATFORM_HDI_BASE_H

#include <string>

#include "refbase.h"

namespace OHOS {
namespace HDI {

class HdiBase : virtual public RefBase {
public:
    HdiBase() = default;
    ~HdiBase() override = default;
};

} // namespace HDI
} // namespace OHOS

#define DECLARE_HDI_DESCRIPTOR(DESCRIPTOR)                                  \
    static inline const std::u16string metaDescriptor_ = {DESCRIPTOR};      \
    static inline const std::u16string &GetDescriptor()                     \
    {                                                                       \
        return metaDescriptor_;                                             \
    }

#endif

/*
 * Command codes and parcel layouts of IKivInterface and IKivCallback.
 *
 * Every request parcel starts with the interface token (the descriptor, UTF-16). Integers are
 * little-endian; a byte vector is a u32 count followed by the bytes; a callback is a remote object.
 * The stub's status (SendRequest's result) is the method's result; replies carry out values only.
 *
 * IKivInterface ("ohos.hdi.kiv.v1_0.IKivInterface"):
 *   CMD_KIV_INTERFACE_GET_VERSION         data: -                          reply: u32 major, u32 minor
 *   CMD_KIV_INTERFACE_GET_CLIENT_ID       data: -                          reply: u32 clientId
 *   CMD_KIV_INTERFACE_REGISTER_KIV_CALLBACK   data: u32 clientId, u32 funcFilter, object callback
 *   CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK data: u32 clientId
 *   CMD_KIV_INTERFACE_SEND_KIV_MSG        data: u32 clientId, u8 vector msgData, u32 msgLen
 * IKivCallback ("ohos.hdi.kiv.v1_0.IKivCallback"):
 *   CMD_KIV_CALLBACK_ON_CTRL_MSG_RECV     data: u8 vector msgData, u32 msgLen
 *   CMD_KIV_CALLBACK_ON_DATA_MSG_RECV     data: u8 vector msgData, u32 msgLen
 *
 * A wrong token, a truncated parcel or an unknown code answers HDF_ERR_INVALID_PARAM (-3) or
 * HDF_ERR_NOT_SUPPORT (-2) with a log line.
 */
#ifndef OHOS_HDI_KIV_V1_0_KIV_INTERFACE_CODES_H
#define OHOS_HDI_KIV_V1_0_KIV_INTERFACE_CODES_H

#include <cstdint>

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

enum KivInterfaceCmd : uint32_t {
    CMD_KIV_INTERFACE_GET_VERSION = 0,
    CMD_KIV_INTERFACE_GET_CLIENT_ID = 1,
    CMD_KIV_INTERFACE_REGISTER_KIV_CALLBACK = 2,
    CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK = 3,
    CMD_KIV_INTERFACE_SEND_KIV_MSG = 4,
};

enum KivCallbackCmd : uint32_t {
    CMD_KIV_CALLBACK_ON_CTRL_MSG_RECV = 1,
    CMD_KIV_CALLBACK_ON_DATA_MSG_RECV = 2,
};

// Largest msgData the interface proxy marshals; the service's own limit is 65536.
constexpr uint32_t KIV_MAX_MSG_DATA = 200U * 1024U;
// Largest msgData of a callback (a large answer): the transport's 16 MiB less room for the rest.
constexpr uint32_t KIV_MAX_CALLBACK_DATA = 16U * 1024U * 1024U - 1024U;

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS

#endif

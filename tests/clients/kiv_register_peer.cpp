// A client process that obtains ids and registers and unregisters callbacks with the service on
// the socket named on its command line, without end, until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;

namespace {
struct QuietCallback : public IKivCallback {
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &, uint32_t) override { return 0; }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &, uint32_t) override { return 0; }
};
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kiv_register_peer SOCKET\n");
        return 2;
    }
    sptr<IKivInterface> kiv = IKivInterface::Get(argv[1]);
    if (kiv == nullptr) {
        fprintf(stderr, "no service on %s\n", argv[1]);
        return 1;
    }
    for (unsigned round = 0;; ++round) {
        sptr<IKivCallback> callback(new QuietCallback());
        uint32_t id = kiv->GetClientId();
        if (id == 0) {
            return 1;
        }
        (void)kiv->RegisterKivCallback(id, 2, callback);
        // Every other registration is left in place, so a kill finds some registered.
        if ((round & 1) != 0) {
            (void)kiv->UnregisterKivCallback(id);
        }
    }
}

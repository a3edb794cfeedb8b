// Stop hook for an embedding host: the driver entry's Release does not stop the work.
#include "driver/kiv_driver_api.h"
#include "driver/kiv_manager.h"

extern "C" __attribute__((visibility("default"))) void KivDriverStopWork(void)
{
    ZeKivService::KivManager::GetInstance().StopWork();
}

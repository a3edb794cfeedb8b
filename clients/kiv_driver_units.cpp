// The driver folder's own build target clashes with the driver library's name, so its sources
// are built here until that folder builds them itself.
#include "driver/kiv_hdi_service.cc"
#include "driver/kiv_service_driver.cc"

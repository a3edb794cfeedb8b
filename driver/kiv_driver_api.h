/*
 * What libkiv_driver.z.so exports to the program embedding it, beside the driver entry. The
 * host finds these with dlsym; each may be missing from an older driver.
 */
#ifndef KIV_DRIVER_KIV_DRIVER_API_H
#define KIV_DRIVER_KIV_DRIVER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stops the service's work (the driver entry's Release does not).
void KivDriverStopWork(void);

// The service status as one JSON object (uptime of the driver, modem channel, configuration and
// database, clients, caches, ring, threads, "degraded" reasons). Writes at most size bytes with
// a terminating NUL; returns the length of the whole text like snprintf, -1 on failure.
int KivDriverStatusJson(char *buf, size_t size);

// Sees every datagram of the kernel channel in both directions (outgoing 1: to the kernel) as it
// crosses the socket, on the thread that moved it. A tap set once the family id is resolved is
// first handed a copy of the family reply. NULL removes the tap; on return no call is running.
typedef void (*KivDriverDatagramTap)(void *context, int outgoing, const uint8_t *data, uint32_t len);
int KivDriverSetDatagramTap(KivDriverDatagramTap tap, void *context);

#ifdef __cplusplus
}
#endif

#endif

/* The line loop of kiv_decode --stream: records in on one descriptor, answers out on another. */
#ifndef KIV_DECODE_STREAM_PUMP_H
#define KIV_DECODE_STREAM_PUMP_H

#include <cstddef>
#include <string>

#include "tools/kiv_decode/record_decoder.h"

namespace KivDecode {

// A line longer than this is no record a client message could carry.
constexpr size_t MAX_STREAM_LINE = 4U * 1024U * 1024U;

// Answers every line of inFd on outFd until the input ends. Both sides are buffered; the answers
// go out whenever the input read so far is used up, so a peer that waits for each answer before
// it writes the next line gets it at once. A line over MAX_STREAM_LINE is answered with an error
// and skipped without being kept. False (error set) when reading or writing fails.
bool PumpStream(int inFd, int outFd, StreamDecoder &decoder, std::string &error);

} // namespace KivDecode

#endif

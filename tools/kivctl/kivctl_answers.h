// What kivctl knows of the service's messages: their names, the meaning of result codes, and
// which answers end a request.
#ifndef KIV_TOOLS_KIVCTL_ANSWERS_H
#define KIV_TOOLS_KIVCTL_ANSWERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace Kivctl {

// "version", "query", "data confirmation" ...; empty for an id kivctl does not know.
std::string MessageName(uint16_t msgId);
// "ok", "failed", "timeout", "scene not configured", else "result N".
std::string ResultMeaning(uint32_t result);
// Whether kivctl knows the final answers of this request id.
bool KnowsFinalAnswers(uint16_t requestId);
// Whether msg (head and payload as delivered) is a final answer to a request of requestId:
// version 0x1000; query 0x1005, or 0x1004 with a result other than ok; setting its answer id or
// 0x1004; scene 0x1025 or 0x1024; configuration 0x1028 or 0x1024; 0xFFFF to any.
bool IsFinalAnswer(uint16_t requestId, const std::vector<uint8_t> &msg);

} // namespace Kivctl

#endif

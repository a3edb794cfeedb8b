/*
 * Looks up names for message ids and texts for result codes, and decides whether a received
 * message ends the wait for a given request. The decisions rest on two constant tables searched
 * from the front, with a fixed fallback for ids they lack. IsFinalAnswer reads the raw message at
 * fixed offsets and checks its size before each read.
 */
#include "kivctl_answers.h"

#include "v1_0/kiv_client_msg.h"

namespace Kivctl {
namespace {
using namespace ZeKivService;
constexpr size_t MSG_ID_OFFSET = 4;
// The result word of ResultCnf (0x1004 ...) sits after the KitFlag.
constexpr size_t RESULT_OFFSET = ZE_MSG_HEAD_LEN + ZE_KIT_FLAG_LEN;

struct NamedId {
    uint32_t id;
    const char *name;
};

constexpr NamedId NAMES[] = {
    {MSG_ID_VERSION, "version"},
    {MSG_ID_DATA_FORMAT, "data format"},
    {MSG_ID_QUERY, "query"},
    {MSG_ID_RESULT, "result"},
    {MSG_ID_CNF_DATA, "data confirmation"},
    {MSG_ID_IND_DATA, "indication"},
    {MSG_ID_SETTING, "setting"},
    {MSG_ID_SETTING_CNF, "setting result"},
    {MSG_ID_SETTING_PRIORITY, "priority setting"},
    {MSG_ID_SETTING_PRIORITY_CNF, "priority setting result"},
    {MSG_ID_SETTING_EX, "extended setting"},
    {MSG_ID_SETTING_EX_CNF, "extended setting result"},
    {MSG_ID_QUERY_EX, "extended query"},
    {MSG_ID_SWITCH_CNF, "switch result"},
    {MSG_ID_NOTIFY, "notification"},
    {MSG_ID_AP_REPORT, "AP report"},
    {MSG_ID_GROUP_QUERY, "scene query"},
    {MSG_ID_GROUP_QUERY_CNF, "scene failure"},
    {MSG_ID_GROUP_RES_CNF, "scene result"},
    {MSG_ID_GROUP_RES_IND, "scene broadcast"},
    {MSG_ID_GROUP_CONFIG, "group configuration"},
    {MSG_ID_GROUP_CONFIG_CNF, "group configuration result"},
    {MSG_ID_AMC, "AMC"},
    {MSG_ID_UNKNOWN_CNF, "unknown request"},
};

// Answers that end a request; 0x1004 ends a query only with a result other than ok.
struct FinalAnswers {
    uint32_t request;
    uint32_t answer;
    // A second id that ends the request. It repeats answer where there is just one, as for the
    // version request, so the check needs no special case.
    uint32_t alsoFinal;
};

constexpr FinalAnswers FINALS[] = {
    {MSG_ID_VERSION, MSG_ID_VERSION, MSG_ID_VERSION},
    {MSG_ID_QUERY, MSG_ID_CNF_DATA, MSG_ID_RESULT},
    {MSG_ID_QUERY_EX, MSG_ID_CNF_DATA, MSG_ID_RESULT},
    {MSG_ID_SETTING, MSG_ID_SETTING_CNF, MSG_ID_RESULT},
    {MSG_ID_SETTING_PRIORITY, MSG_ID_SETTING_PRIORITY_CNF, MSG_ID_RESULT},
    {MSG_ID_SETTING_EX, MSG_ID_SETTING_EX_CNF, MSG_ID_RESULT},
    {MSG_ID_GROUP_QUERY, MSG_ID_GROUP_RES_CNF, MSG_ID_GROUP_QUERY_CNF},
    {MSG_ID_GROUP_CONFIG, MSG_ID_GROUP_CONFIG_CNF, MSG_ID_GROUP_QUERY_CNF},
};

// The result points into the constant table and stays valid for the whole run; nullptr means the
// request is not listed.
const FinalAnswers *FindFinals(uint16_t requestId)
{
    for (const FinalAnswers &f : FINALS) {
        if (f.request == requestId) {
            return &f;
        }
    }
    return nullptr;
}

bool IsQuery(uint16_t requestId)
{
    return requestId == MSG_ID_QUERY || requestId == MSG_ID_QUERY_EX;
}
} // namespace

std::string MessageName(uint16_t msgId)
{
    for (const NamedId &n : NAMES) {
        if (n.id == msgId) {
            return n.name;
        }
    }
    // Reached only when the table has no entry, so a listed id keeps its own name even if it lies
    // below the engine range.
    return msgId < ZE_MSG_ID_ENGINE_FIRST ? "modem log" : "";
}

std::string ResultMeaning(uint32_t result)
{
    switch (result) {
        case CHR_RESULT_OK: return "ok";
        case CHR_RESULT_QUERY_FAILED: return "failed";
        case CHR_RESULT_TIMEOUT: return "timeout";
        case CHR_RESULT_NO_SCENE: return "scene not configured";
        default: return "result " + std::to_string(result);
    }
}

bool KnowsFinalAnswers(uint16_t requestId)
{
    return FindFinals(requestId) != nullptr;
}

// The request is looked up first, so for one missing from FINALS no message is final, not even
// MSG_ID_UNKNOWN_CNF.
bool IsFinalAnswer(uint16_t requestId, const std::vector<uint8_t> &msg)
{
    const FinalAnswers *finals = FindFinals(requestId);
    if (finals == nullptr || msg.size() < ZE_MSG_HEAD_LEN) {
        return false;
    }
    uint16_t id = ReadLe16(msg.data() + MSG_ID_OFFSET);
    if (id == MSG_ID_UNKNOWN_CNF || id == finals->answer) {
        return true;
    }
    if (id != finals->alsoFinal) {
        return false;
    }
    // For a query, a result of ok returns false and the wait goes on until MSG_ID_CNF_DATA, which
    // has already returned true above. A message too short to hold the result word is not final
    // either. For a setting, MSG_ID_RESULT skips this branch and ends the request whatever its
    // result.
    if (IsQuery(requestId) && id == MSG_ID_RESULT) {
        // One 0x1004 with result ok per kernel reply; the data follows it.
        return msg.size() >= RESULT_OFFSET + 4 && ReadLe32(msg.data() + RESULT_OFFSET) != CHR_RESULT_OK;
    }
    return true;
}

} // namespace Kivctl

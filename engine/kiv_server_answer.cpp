// The immediate failure answers of requests that cannot be served, so none ends in silence.
#include "engine/kiv_server.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

bool KivServer::AnswerReqFailed(uint32_t clientId, const KitFlag &kitFlag)
{
    return ProcChrReply(clientId, kitFlag, MSG_ID_RESULT, CHR_RESULT_QUERY_FAILED);
}

bool KivServer::AnswerGroupReqFailed(uint32_t clientId, const KitFlag &kitFlag, uint16_t sceneId, uint8_t modemId)
{
    GroupQueryCnf cnf {};
    cnf.kitFlag = kitFlag;
    cnf.sceneId = sceneId;
    cnf.modemId = modemId;
    cnf.result = CHR_RESULT_QUERY_FAILED;
    return Clients().SendCnfMsg(clientId, MSG_ID_GROUP_QUERY_CNF, reinterpret_cast<const uint8_t *>(&cnf),
                                sizeof(cnf), "");
}

} // namespace ZeKivService

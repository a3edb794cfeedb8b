/* Field values (JSON) -> record bytes, laid out as the schema says. */
#ifndef KIV_DBGEN_RECORD_PACKER_H
#define KIV_DBGEN_RECORD_PACKER_H

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/kiv_dbgen/msg_schema.h"

namespace KivDbGen {

// Throws SchemaError naming the offending value. Fields left out are zero.
std::vector<uint8_t> PackRecordBytes(const MsgSchema &schema, const RecordDef &record, const nlohmann::json &values);

} // namespace KivDbGen

#endif

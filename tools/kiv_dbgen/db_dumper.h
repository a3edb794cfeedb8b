/* chr_msg.db -> schema. */
#ifndef KIV_DBGEN_DB_DUMPER_H
#define KIV_DBGEN_DB_DUMPER_H

#include <string>

#include "tools/kiv_dbgen/msg_schema.h"

namespace KivDbGen {

// Reads a database (read-only) back into a schema; throws SchemaError on anything it cannot express.
void ReadDatabaseFile(const std::string &dbPath, MsgSchema &schema);
// The rows as stored, serial records decoded one by one, for what a schema cannot express.
void ReadDatabaseRaw(const std::string &dbPath, nlohmann::ordered_json &rows);

} // namespace KivDbGen

#endif

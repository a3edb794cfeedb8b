/*
 * kiv_dbgen_lib: message schema (JSON) <-> message database (chr_msg.db), and a record packer.
 * These calls never throw: each answers true, or false with a one-line reason in `error`.
 */
#ifndef KIV_DBGEN_KIV_DBGEN_H
#define KIV_DBGEN_KIV_DBGEN_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/kiv_dbgen/msg_schema.h"

namespace KivDbGen {

bool LoadSchemaFile(const std::string &path, MsgSchema &schema, std::string &error);
bool LoadSchemaText(const std::string &text, MsgSchema &schema, std::string &error);

// Builds the database file (replacing any file at dbPath only once the new one is complete).
bool WriteDatabase(const MsgSchema &schema, const std::string &dbPath, std::string &error);
// Schema file -> database file in one call.
bool BuildDatabase(const std::string &schemaPath, const std::string &dbPath, std::string &error);

// Reads a database back as a schema document (the canonical form kiv_dbgen --dump prints).
bool DumpDatabase(const std::string &dbPath, nlohmann::ordered_json &schemaDoc, std::string &error);
// Reads a database as its rows (kiv_dbgen --dump-raw): works where --dump cannot express a layout.
bool DumpDatabaseRaw(const std::string &dbPath, nlohmann::ordered_json &rows, std::string &error);

// Record bytes from field values; fields that are left out are zero.
bool PackRecord(const MsgSchema &schema, uint64_t key, const nlohmann::json &values, std::vector<uint8_t> &bytes,
                std::string &error);
bool PackRecordText(const MsgSchema &schema, uint64_t key, const std::string &valuesText,
                    std::vector<uint8_t> &bytes, std::string &error);

// Size of a record type in bytes; false for an unknown key.
bool RecordSize(const MsgSchema &schema, uint64_t key, uint32_t &bytes, std::string &error);

// "0x..." hex or decimal text -> key.
bool ParseKeyArg(const std::string &text, uint64_t &key, std::string &error);
std::string BytesToHex(const std::vector<uint8_t> &bytes);

} // namespace KivDbGen

#endif

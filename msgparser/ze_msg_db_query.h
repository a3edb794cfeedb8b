/*
 * Declares a move-only cursor over one SQLite statement, whose field getters read the current row
 * until NextRow moves on.
 */
#ifndef KIV_MSGPARSER_ZE_MSG_DB_QUERY_H
#define KIV_MSGPARSER_ZE_MSG_DB_QUERY_H

#include <sqlite3.h>

#include <string>

// One prepared statement of the message database and its cursor.
class ZeMsgDbQuery {
public:
    ZeMsgDbQuery() = default;
    ZeMsgDbQuery(sqlite3_stmt *vm, bool eof, bool finalize);
    ~ZeMsgDbQuery();
    ZeMsgDbQuery(ZeMsgDbQuery &&other) noexcept;
    ZeMsgDbQuery &operator=(ZeMsgDbQuery &&other) noexcept;
    ZeMsgDbQuery(const ZeMsgDbQuery &) = delete;
    ZeMsgDbQuery &operator=(const ZeMsgDbQuery &) = delete;

    bool Finalize();
    bool Eof() const;
    bool NextRow();
    int FieldDataType(int column) const;
    int GetIntField(int column, int defaultValue) const;
    long GetS64Field(int column, long defaultValue) const;
    std::string GetStringField(int column, const char *defaultValue) const;
    const unsigned char *GetBlobField(int column, int &length) const;

private:
    sqlite3_stmt *m_vm = nullptr;
    // Starts true so that a default-built query, which ExecQuery returns on failure, ends a row
    // loop at once.
    bool m_eof = true;
    int m_columnCount = 0;
    // Decides whether Finalize and the destructor may release m_vm.
    bool m_finalize = false;
};

#endif

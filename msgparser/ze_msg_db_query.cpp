/*
 * Walks the rows of a SQLite statement whose first step is taken before construction, so callers
 * read the fields first and then call NextRow until Eof turns true. Ownership travels with the
 * object: a move empties the source, and the destructor finalizes the statement if the query was
 * built to do so. Once the statement is gone, Eof reports true and the getters no longer reach
 * SQLite.
 */
#include "msgparser/ze_msg_db_query.h"

#include "utils/kiv_logger.h"

ZeMsgDbQuery::ZeMsgDbQuery(sqlite3_stmt *vm, bool eof, bool finalize)
    : m_vm(vm), m_eof(eof), m_columnCount(vm == nullptr ? 0 : sqlite3_column_count(vm)), m_finalize(finalize)
{
}

ZeMsgDbQuery::~ZeMsgDbQuery()
{
    (void)Finalize();
}

ZeMsgDbQuery::ZeMsgDbQuery(ZeMsgDbQuery &&other) noexcept
    : m_vm(other.m_vm), m_eof(other.m_eof), m_columnCount(other.m_columnCount), m_finalize(other.m_finalize)
{
    // Emptying the source leaves one owner, so the statement is finalized once although both
    // destructors run.
    other.m_vm = nullptr;
    other.m_eof = true;
    other.m_columnCount = 0;
    other.m_finalize = false;
}

ZeMsgDbQuery &ZeMsgDbQuery::operator=(ZeMsgDbQuery &&other) noexcept
{
    // On self-assignment, Finalize would destroy the very statement that is to be kept.
    if (this != &other) {
        (void)Finalize();
        m_vm = other.m_vm;
        m_eof = other.m_eof;
        m_columnCount = other.m_columnCount;
        m_finalize = other.m_finalize;
        other.m_vm = nullptr;
        other.m_eof = true;
        other.m_columnCount = 0;
        other.m_finalize = false;
    }
    return *this;
}

bool ZeMsgDbQuery::Finalize()
{
    if (m_vm == nullptr || !m_finalize) {
        return true;
    }
    int result = sqlite3_finalize(m_vm);
    // SQLite releases the statement even when it returns an error, so the pointer is dropped
    // before the result is checked.
    m_vm = nullptr;
    if (result != SQLITE_OK) {
        KIV_LOGE("ZeMsgDbQuery::Finalize fail, sqlite3_finalize result: %d", result);
        return false;
    }
    return true;
}

bool ZeMsgDbQuery::Eof() const
{
    if (m_vm == nullptr) {
        KIV_LOGE("ZeMsgDbQuery::NextRow fail, m_vm is nullptr");
        return true;
    }
    return m_eof;
}

bool ZeMsgDbQuery::NextRow()
{
    if (m_vm == nullptr) {
        KIV_LOGE("ZeMsgDbQuery::NextRow fail, m_vm is nullptr");
        return false;
    }
    int result = sqlite3_step(m_vm);
    if (result == SQLITE_ROW) {
        return true;
    }
    // Running out of rows is success too: the return value reports errors, and Eof tells whether a
    // row is there to read.
    if (result == SQLITE_DONE) {
        m_eof = true;
        return true;
    }
    (void)Finalize();
    // Finalize leaves a borrowed statement set, so the pointer is cleared here for both kinds.
    m_vm = nullptr;
    m_eof = true;
    KIV_LOGE("ZeMsgDbQuery::NextRow fail, sqlite3_step result: %d", result);
    return false;
}

int ZeMsgDbQuery::FieldDataType(int column) const
{
    if (m_vm == nullptr) {
        KIV_LOGE("ZeMsgDbQuery::FieldDataType fail, m_vm is nullptr");
        return 0;
    }
    if (column < 0 || column > m_columnCount - 1) {
        KIV_LOGE("ZeMsgDbQuery::FieldDataType fail, Invalid field index requested, col: %d", column);
        return -1;
    }
    return sqlite3_column_type(m_vm, column);
}

int ZeMsgDbQuery::GetIntField(int column, int defaultValue) const
{
    if (FieldDataType(column) == SQLITE_NULL) {
        return defaultValue;
    }
    // Without a statement the type is 0, which is not SQLITE_NULL, so the result is 0 and not
    // defaultValue.
    return m_vm == nullptr ? 0 : sqlite3_column_int(m_vm, column);
}

long ZeMsgDbQuery::GetS64Field(int column, long defaultValue) const
{
    if (FieldDataType(column) == SQLITE_NULL) {
        return defaultValue;
    }
    return m_vm == nullptr ? 0 : static_cast<long>(sqlite3_column_int64(m_vm, column));
}

std::string ZeMsgDbQuery::GetStringField(int column, const char *defaultValue) const
{
    if (FieldDataType(column) == SQLITE_NULL || m_vm == nullptr) {
        return defaultValue == nullptr ? std::string() : std::string(defaultValue);
    }
    const unsigned char *text = sqlite3_column_text(m_vm, column);
    if (text == nullptr) {
        // Out-of-range columns and failed conversions give no text; the default stands in.
        return defaultValue == nullptr ? std::string() : std::string(defaultValue);
    }
    // The size is asked after the text call, which may convert the value to UTF-8 and change it;
    // building by length keeps embedded zero bytes.
    int length = sqlite3_column_bytes(m_vm, column);
    return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(length < 0 ? 0 : length));
}

const unsigned char *ZeMsgDbQuery::GetBlobField(int column, int &length) const
{
    if (m_vm == nullptr) {
        KIV_LOGE("ZeMsgDbQuery::GetBlobField fail, m_vm is nullptr");
        return nullptr;
    }
    if (column < 0 || column > m_columnCount - 1) {
        KIV_LOGE("ZeMsgDbQuery::GetBlobField fail, Invalid field index requested, field: %d", column);
        return nullptr;
    }
    // SQLite owns these bytes and may drop them at the next step, so callers use them before
    // NextRow.
    const void *blob = sqlite3_column_blob(m_vm, column);
    length = sqlite3_column_bytes(m_vm, column);
    return static_cast<const unsigned char *>(blob);
}

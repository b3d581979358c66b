#pragma once

#include <QString>

#include <sqlite3.h>

// Steps through a prepared statement's rows, reading every column as the application's
// store does, and finalises it; the reference side of the store benchmarks.
inline int read_every_row(sqlite3_stmt* statement)
{
    int count = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            if (sqlite3_column_type(statement, column) == SQLITE_TEXT)
                (void)QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                        sqlite3_column_bytes(statement, column));
            else
                (void)sqlite3_column_int64(statement, column);
        }
        ++count;
    }
    sqlite3_finalize(statement);
    return count;
}

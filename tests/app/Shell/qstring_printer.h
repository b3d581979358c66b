#pragma once

#include <QString>

#include <ostream>

// Lets a failing expectation show texts as text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

#pragma once

#include <cstddef>

class IClientNotify;

namespace vmccore {

class CCBaseMessageHandler {
public:
    explicit CCBaseMessageHandler(IClientNotify* notify) : m_pNotify(notify) {}
    IClientNotify* notify() const { return m_pNotify; }

private:
    IClientNotify* m_pNotify;
};

// Reads the presence documents the core sends in NOTIFY bodies and reports the (contact,
// basic status) pairs of every closed "impp:presence" element.
class CClientNotifyHandler : public CCBaseMessageHandler {
public:
    explicit CClientNotifyHandler(IClientNotify* notify) : CCBaseMessageHandler(notify) {}
    virtual ~CClientNotifyHandler() = default;
};

// Parses one document and reports what it found (also an empty list). Always true.
bool ParsePresenceDocument(CClientNotifyHandler& handler, const char* bytes, std::size_t length);

}  // namespace vmccore

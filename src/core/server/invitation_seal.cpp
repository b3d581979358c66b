/*
 * Builds, seals, opens and checks invitations. The payload is a bencoded dictionary with the
 * inviter key, the invitee key, the message and an optional certificate. seal_invitation boxes it
 * twice: first with the inviter's own key pair, so the invitee learns who sent it, then under a
 * fresh ephemeral key pair, so the outer bytes carry only the ephemeral public key.
 * open_invitation undoes both layers, accepts the bencoded payload or an older fixed-layout one,
 * checks that the payload's keys match the keys of the boxes, and, when a certificate is present,
 * requires the registration server's signature over a certificate naming the inviter.
 */
#include "core/server/invitation_seal.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/server/bencode_buffer.h"
#include "core/settings/user_certificate.h"
#include "core/transport/halite_crypto.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {

constexpr std::size_t key_size = 32;
// The older layout: 32 bytes of sender key, 32 bytes of recipient key, then a 2-byte big-endian
// certificate length.
constexpr std::size_t legacy_header_size = 66;
constexpr std::size_t signature_size = user_certificate::signature_size;

const char* const too_large = "invitation too large";

void wipe(std::string& bytes)
{
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

const unsigned char* bytes_of(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

bool same_key(const std::string& a, const unsigned char* b)
{
    // A wrong length counts as different, so payload keys that are too short or too long never
    // match; sodium_memcmp compares in constant time.
    return a.size() == key_size && sodium_memcmp(a.data(), b, key_size) == 0;
}

// The registration server's signature over everything after it, and the certificate
// naming the inviter: an identity proven for some other key says nothing about this one.
bool certificate_proves(const std::string& bytes, const std::string& inviter, std::string& identity)
{
    if (bytes.size() < signature_size) return false;
    const auto signing_key = current_core_config().certificate_signing_key;
    // The first signature_size bytes are the signature, checked against the configured signing key
    // over the remaining bytes.
    if (crypto_sign_verify_detached(bytes_of(bytes), bytes_of(bytes) + signature_size, bytes.size() - signature_size,
                                    signing_key.data()) != 0)
        return false;
    user_certificate certificate;
    // Parsed from the whole buffer, signature included; the identity is copied out only after the
    // key check.
    if (!certificate.parse(bytes_of(bytes), bytes.size())) return false;
    if (!same_key(inviter, certificate.public_key.data())) return false;
    identity = certificate.identity;
    return true;
}

}  // namespace

// Clears both key copies whenever a payload goes out of scope, including after a failed opening.
invitation_payload::~invitation_payload()
{
    wipe(from);
    wipe(to);
}

std::string write_invitation_payload(const unsigned char* from, const unsigned char* to,
                                     const user_certificate& certificate, std::string_view message)
{
    std::uint8_t cert[invitation_certificate_capacity];
    std::size_t cert_size = 0;
    // A certificate without an identity is left out of the payload entirely.
    if (!certificate.identity.empty()) {
        const int written = certificate.serialize(cert, sizeof cert);
        // A negative count from serialize is treated as not fitting.
        if (written < 0) throw std::length_error(too_large);
        cert_size = static_cast<std::size_t>(written);
    }

    char buffer[invitation_payload_capacity];
    bencode_buffer writer(buffer, sizeof buffer);
    // Keys go in sorted order, cert, from, msg, to, as bencoded dictionaries require;
    // put_last_value writes the last value with the closing 'e'.
    writer.put_char('d');
    if (cert_size) {
        writer.put_key("cert");
        writer.put_value(cert, cert_size);
    }
    writer.put_key("from");
    writer.put_value(from, key_size);
    writer.put_key("msg");
    writer.put_value(message.data(), message.size());
    writer.put_key("to");
    const char* end = writer.put_last_value(to, key_size, 'e');
    if (!end) throw std::length_error(too_large);
    return std::string(buffer, static_cast<std::size_t>(end - buffer));
}

bool parse_invitation_payload(std::string_view bytes, invitation_payload& out)
{
    BencEntity value;
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    // Empty input is refused before parsing; a failed parse or a value that is not a dictionary
    // lets the caller fall back to the legacy layout.
    if (bytes.empty() || !BencEntity::parse(start, value, start + bytes.size())) return false;
    if (value.type != BencEntity::kDict) return false;
    const auto& dict = static_cast<const BencodedDict&>(value);

    std::size_t from_size = 0, msg_size = 0, to_size = 0, cert_size = 0;
    const char* from = dict.get_string("from", &from_size);
    const char* msg = dict.get_string("msg", &msg_size);
    const char* to = dict.get_string("to", &to_size);
    const char* cert = dict.get_string("cert", &cert_size);
    // from and to must be exactly 32 bytes; msg may be empty and cert is optional.
    if (!from || !msg || !to || from_size != key_size || to_size != key_size) return false;
    // A certificate longer than the write side's buffer could hold is refused.
    if (cert && cert_size > invitation_certificate_capacity) return false;

    out.from.assign(from, key_size);
    out.to.assign(to, key_size);
    out.message.assign(msg, msg_size);
    // Cleared when absent, so a reused payload object keeps no older certificate.
    if (cert)
        out.certificate.assign(cert, cert_size);
    else
        out.certificate.clear();
    return true;
}

bool parse_legacy_invitation_payload(std::string_view bytes, invitation_payload& out)
{
    if (bytes.size() < legacy_header_size) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Example: bytes 64 and 65 holding 0x01 and 0x02 give a certificate of 258 bytes.
    const std::size_t cert_size = (std::size_t(b[64]) << 8) | b[65];
    if (bytes.size() < legacy_header_size + cert_size) return false;
    out.from.assign(bytes.substr(0, key_size));
    out.to.assign(bytes.substr(key_size, key_size));
    out.certificate.assign(bytes.substr(legacy_header_size, cert_size));
    // The message is whatever follows the certificate, possibly nothing.
    out.message.assign(bytes.substr(legacy_header_size + cert_size));
    return true;
}

std::string seal_invitation(const public_key_t& inviter_public, const secret_key_t& inviter_secret,
                            const unsigned char* invitee_public, const user_certificate& certificate,
                            std::string_view message)
{
    const std::string payload = write_invitation_payload(inviter_public.data(), invitee_public, certificate, message);

    // Inner layer: the inviter's public key, then the payload boxed from inviter to invitee.
    std::string inner(reinterpret_cast<const char*>(inviter_public.data()), key_size);
    inner += seal_blob(payload, invitee_public, inviter_secret.data());

    secret_key_t ephemeral_secret;
    std::array<unsigned char, key_size> ephemeral_public;
    // A fresh key pair per invitation; only its public half travels, in front of the outer box.
    crypto_box_keypair(ephemeral_public.data(), ephemeral_secret.data());

    std::string sealed(reinterpret_cast<const char*>(ephemeral_public.data()), key_size);
    sealed += seal_blob(inner, invitee_public, ephemeral_secret.data());
    sodium_memzero(ephemeral_public.data(), ephemeral_public.size());
    return sealed;
}

bool open_invitation(std::string& sealed, const public_key_t& own_public, const secret_key_t& own_secret,
                     public_key_t& inviter, std::string& identity, std::string& message)
{
    // Needs at least one byte beyond the 32-byte ephemeral key.
    if (sealed.size() <= key_size) return false;
    std::array<unsigned char, key_size> ephemeral;
    std::memcpy(ephemeral.data(), sealed.data(), key_size);
    // The caller's buffer is consumed in place.
    sealed.erase(0, key_size);
    std::string outer = open_blob(sealed, ephemeral.data(), own_secret.data());
    sodium_memzero(ephemeral.data(), ephemeral.size());
    if (outer.size() < key_size) return false;

    std::string sender = outer.substr(0, key_size);
    outer.erase(0, key_size);
    // The inner box must open with the sender key that the outer layer carried.
    const std::string inner = open_blob(outer, bytes_of(sender), own_secret.data());

    invitation_payload payload;
    // The bencoded form is tried first; the legacy parser accepts any input of 66 bytes or more
    // that holds its certificate length, so the key checks on the next line are what reject
    // unrelated bytes.
    bool opened = parse_invitation_payload(inner, payload) || parse_legacy_invitation_payload(inner, payload);
    // from must be the key that opened the inner box and to must be the own key; payload keys that
    // disagree with the box keys refuse the invitation.
    opened = opened && same_key(payload.from, bytes_of(sender)) && same_key(payload.to, own_public.data());

    std::string proven;
    // An invitation without a certificate still opens, with an empty identity.
    if (opened && !payload.certificate.empty()) {
        opened = certificate_proves(payload.certificate, payload.from, proven);
        if (!opened) log_error("The invitor email/phone number could not be verified with the certificate");
    }
    // The outputs are written only on success.
    if (opened) {
        std::memcpy(inviter.data(), sender.data(), key_size);
        identity = std::move(proven);
        message = std::move(payload.message);
    }
    wipe(sender);
    return opened;
}

int unbox_invitation_bytes(std::string sealed, const public_key_t& own_public, const secret_key_t& own_secret,
                           invitation& out)
{
    public_key_t inviter;
    std::string identity;
    std::string message;
    if (!open_invitation(sealed, own_public, own_secret, inviter, identity, message)) return 7;
    out.public_key = std::move(inviter);
    // verified follows from a non-empty proven identity, which only certificate_proves fills.
    out.verified = !identity.empty();
    out.identity = std::move(identity);
    out.message = std::move(message);
    return 0;
}

int unbox_invitation(std::string_view sealed_hex, const public_key_t& own_public, const secret_key_t& own_secret,
                     invitation& out)
{
    std::optional<std::string> bytes = hex_decode(sealed_hex);
    // Text that is not valid hex returns 7, the same as a box that does not open.
    if (!bytes) return 7;
    return unbox_invitation_bytes(std::move(*bytes), own_public, own_secret, out);
}

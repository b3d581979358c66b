// A user's contact file as it may lie on disk, read at login and turned into the contacts
// and their undelivered messages. The first byte picks whether the rest is the file itself
// or a plaintext sealed properly under the settings key first, so that the reader of the
// dictionary behind the authentication sees hostile contacts and messages. The load must
// never fail for what it reads, and what it loaded must be written back whole.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/contact_file.h"
#include "core/communicator/read_messages.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/key_handle.h"
#include "core/settings/sealed_file.h"
#include "fuzz_support.h"
#include "settings_harness.h"

namespace {

using tavlo::fuzz::settings;

void require(bool condition)
{
    if (!condition) std::abort();
}

struct user {
    user()
    {
        unsigned char seed[crypto_box_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), 0x31);
        unsigned char pub[32], sec[32];
        crypto_box_seed_keypair(pub, sec, seed);
        public_key = public_key_t::from_bytes(pub);
        secret_key = secret_key_t::from_bytes(sec);
    }
    public_key_t public_key;
    secret_key_t secret_key;
};

const user& us()
{
    static const user u;
    return u;
}

std::size_t message_count(const BencodedDict& root)
{
    std::size_t count = 0;
    if (const BencodedDict* contacts = root.get_dict("contacts"))
        for (const auto& [key, value] : *contacts)
            if (value.type == BencEntity::kDict)
                if (const BencodedList* messages = static_cast<const BencodedDict&>(value).get_list("messages"))
                    count += messages->size();
    return count;
}

void load(const std::string& path)
{
    BencodedDict root;
    try {
        read_contact_file(path, root);
    } catch (const std::exception&) {
        return;  // missing, unreadable or unauthentic: the caller logs it
    }
    if (root.type != BencEntity::kDict) return;
    subscriptions subs(std::make_unique<read_messages>(settings().directory + "messages.sqlite3"));
    subs.load_contacts(root, us().secret_key);

    // Every message that was loaded is written again.
    std::size_t loaded = 0;
    subs.for_each([&](subscription& contact) { loaded += contact.undelivered.size(); });
    require(loaded <= message_count(root));
    BencodedDict saved;
    (void)subs.save_contacts(saved);
    require(message_count(saved) == loaded);
}

void write_seeds()
{
    const std::string path = contact_file_path(us().public_key);
    BencodedDict root;
    BencodedDict* contacts = root.insert_dict("contacts");
    const std::string contact(32, '\x07');
    BencodedList* messages = contacts->insert_dict(contact.data(), contact.size())->insert_list("messages");
    const std::string request = "MESSAGE sip:" + std::string(64, '7') + "@127.0.0.1 SIP/2.0\r\nCall-ID: 12\r\n"
                                "CSeq: 3 MESSAGE\r\nContent-Length: 2\r\n\r\nhi";
    for (int i = 0; i < 2; ++i) {
        BencodedDict* message = messages->append_dict();
        message->insert_string("m", request.data(), request.size());
        message->insert_int64("t", 1'765'000'000 + i);
        message->insert_string("no", std::string(24, static_cast<char>('a' + i)).c_str(), 24);
        message->insert_string("n", std::string(20, i == 0 ? '\0' : 'z').data(), 20);
    }
    const std::string empty_contact(32, '\x08');
    contacts->insert_dict(empty_contact.data(), empty_contact.size())->insert_list("messages");
    write_contact_file(path, root);

    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tavlo::fuzz::write_seed("file", std::string(1, '\0') + file);
    tavlo::fuzz::write_seed("plaintext", std::string(1, '\1') + tavlo::fuzz::bencode(root));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    settings();
    us();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string path = contact_file_path(us().public_key);
    tavlo::fuzz::put_file(path, (data[0] & 1) ? settings().seal(rest) : std::string(rest));
    load(path);
    return 0;
}

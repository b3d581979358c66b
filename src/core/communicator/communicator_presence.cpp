// How the presence-record and offline-item callbacks of the DHT reach the running core.
#include "core/communicator/communicator.h"
#include "core/communicator/agent_socket.h"

#include "core/foundation/log.h"
#include "core/settings/settings_file.h"
#include "core/transport/connection_manager.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/turn_allocation.h"
#include "core/transport/udp_socket.h"

// Adapter through which the presence and offline-item code reaches the communicator's
// subscriptions, connections, sockets and shutdown. Every call forwards to the owner, which it
// holds by reference, so the communicator must outlive it.
class communicator::dht_host final : public presence_host {
public:
    explicit dht_host(communicator& owner) : owner_(owner) {}

    subscriptions* subs() override { return &owner_.subscriptions_; }
    connection_manager_interface* connections() override { return owner_.connections_.get(); }
    // State 2 is set when graceful shutdown begins.
    bool stopping() override { return owner_.state_.load() == 2; }
    std::optional<user_key_pair> keys_for_user(const std::string& name) override { return owner_.keys_for_user(name); }
    void send_presence_notification(subscription& contact, bool online) override
    {
        owner_.periodic_.send_presence_notification(contact, online, owner_.connections_.get(), &owner_);
    }
    // Posts the job to the communicator's io_service, so it runs on the run-loop thread and not
    // inside the caller.
    void defer(std::function<void()> job) override { owner_.io_service_.post(std::move(job)); }
    boost::asio::ip::udp::endpoint external_endpoint(boost::system::error_code& error) override
    {
        return owner_.external_endpoint(error);
    }
    std::vector<boost::asio::ip::address> local_addresses(boost::system::error_code& error) override
    {
        return local_ipv4_addresses(error);
    }
    // The DHT socket's port, which is where peers reach us; the socket must already be bound.
    unsigned short external_port() override { return owner_.dht_socket_->local_endpoint().port(); }
    boost::asio::ip::udp::endpoint turn_address() override
    {
        // An empty endpoint when there is no TURN allocation.
        return owner_.turn_ ? owner_.turn_->relayed() : boost::asio::ip::udp::endpoint();
    }
    chat_endpoint relay_routes() override { return owner_.active_relays(); }
    socket_interface* agent_socket() override { return owner_.sip_sender_.get(); }
    int listening_port() override { return owner_.listening_port(); }
    void offline_puts_settled() override
    {
        // Outside shutdown, settled offline puts need nothing more. During shutdown they may be
        // the last thing the shutdown was waiting for.
        if (owner_.state_.load() == 2) owner_.maybe_finish_shutdown();
    }
    void record_put_ended(const public_key_t& contact) override { owner_.on_record_put_ended(contact); }

private:
    communicator& owner_;
};

std::unique_ptr<presence_host> communicator::make_dht_host()
{
    return std::make_unique<dht_host>(*this);
}

std::optional<user_key_pair> communicator::keys_for_user(const std::string& name)
{
    // The logged-in user's keys stay in their slots; only another name reads the settings.
    if (user_keys_ && name == subscriptions_.user_name()) return user_key_pair{user_keys_->secret_key, user_keys_->public_key};
    // A settings file that cannot be read, or that lacks the name, yields no keys; a read failure
    // is logged.
    try {
        settings_file settings;
        return settings.lookup_keys(name);
    } catch (const std::exception& e) {
        log_error("cannot read the keys of \"%s\": %s", name.c_str(), e.what());
        return std::nullopt;
    }
}

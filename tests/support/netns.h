#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace tavlo::test {

// Empty when this process may create network namespaces, otherwise why not.
std::string netns_unavailable_reason();

// Skips the current test, with the reason, where network namespaces cannot be made.
#define TAVLO_REQUIRE_NETNS()                                                      \
    do {                                                                           \
        const std::string netns_reason = ::tavlo::test::netns_unavailable_reason(); \
        if (!netns_reason.empty()) GTEST_SKIP() << netns_reason;                   \
    } while (0)

// Runs a program (no shell) and returns its exit status; its output goes to `output`.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// A network namespace of its own, with a unique name, deleted with everything in it when
// the object goes away. Nothing here touches the host's own network.
class netns {
public:
    netns();
    ~netns();
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;

    const std::string& name() const { return name_; }

    // Runs "ip -n <name> <arguments>"; the arguments are split at spaces. Throws with the
    // command's output when it fails.
    void ip(const std::string& arguments) const;
    // Runs a program inside the namespace and returns its exit status.
    int exec(const std::vector<std::string>& argv, std::string* output = nullptr) const;
    // Sets the ports the system chooses from in the namespace (written from inside it, as a
    // clean machine may lack sysctl); false when it could not.
    bool set_local_port_range(unsigned first, unsigned last) const;

    // Moves the calling thread into the namespace; sockets it opens afterwards live there.
    void enter() const;
    // A thread that enters the namespace and then runs `body`.
    std::thread thread(std::function<void()> body) const;
    // Runs `body` on a thread inside the namespace, waits for it and returns its result
    // (or rethrows its exception).
    template <typename Body>
    auto run(Body&& body) const -> std::invoke_result_t<Body&>
    {
        std::packaged_task<std::invoke_result_t<Body&>()> task(std::forward<Body>(body));
        auto result = task.get_future();
        thread([&task] { task(); }).join();
        return result.get();
    }

private:
    std::string name_;
};

// A veth pair between two namespaces (or two ends in the same one), both ends up.
void add_veth(const netns& a, const std::string& name_a, const netns& b, const std::string& name_b);

// The calling thread inside a namespace while the object lives: threads it makes meanwhile
// open their sockets there and stay there.
class main_thread_in {
public:
    explicit main_thread_in(const netns& ns) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        ns.enter();
    }
    ~main_thread_in()
    {
        if (home_ < 0) return;
        (void)::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    main_thread_in(const main_thread_in&) = delete;
    main_thread_in& operator=(const main_thread_in&) = delete;

private:
    int home_;
};

}  // namespace tavlo::test

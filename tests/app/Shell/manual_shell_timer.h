#pragma once

#include "Shell/shell_timer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavlo::test {

// A shell timer on a clock the test moves by hand. The state is shared so the test keeps a
// handle after giving the timer away.
class ManualShellTimer final : public IShellTimer {
public:
    struct State {
        std::chrono::milliseconds now{0};
        std::optional<std::chrono::milliseconds> deadline;
        std::function<void()> fire;

        void advance(std::chrono::milliseconds by)
        {
            now += by;
            if (deadline && now >= *deadline) {
                deadline.reset();
                auto f = std::move(fire);
                fire = nullptr;
                if (f) f();
            }
        }
        bool armed() const { return deadline.has_value(); }
    };

    explicit ManualShellTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void arm(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        state_->deadline = state_->now + delay;
        state_->fire = std::move(fire);
    }
    void cancel() override
    {
        state_->deadline.reset();
        state_->fire = nullptr;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavlo::test

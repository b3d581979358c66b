#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// Time for the interface's transitions and animations: what is due when, on the main thread.
// The program uses the system clock; tests put a manual clock in its place and move time
// forward themselves, so timings are checked without waiting.
class AnimationClock {
public:
    // Fine enough for the interface's timings (0.0875 s steps); milliseconds convert to it.
    using Duration = std::chrono::microseconds;

    virtual ~AnimationClock() = default;

    // Time since an arbitrary, fixed start.
    virtual Duration now() const = 0;
    // Runs the block on the main thread once the delay has passed (never on the caller's
    // stack, even for a delay of 0).
    virtual void schedule(Duration delay, std::function<void()> block) = 0;

    // The clock the interface uses unless one is given: the steady clock and the main queue.
    static std::shared_ptr<AnimationClock> system();
};

// A clock that stands still until advanced. Blocks run in the order they fall due (in the
// order they were scheduled for equal times); blocks that fall due while advancing, also ones
// scheduled by blocks, run within the same advance.
class ManualAnimationClock : public AnimationClock {
public:
    Duration now() const override;
    void schedule(Duration delay, std::function<void()> block) override;

    // Moves time forward by the duration, running what falls due on the way.
    void advance(Duration duration);
    // How many blocks are waiting.
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    Duration now_{0};
    std::uint64_t sequence_ = 0;
    std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> queue_;
};

// How an animation's progress (0..1 of its duration) maps to the distance covered.
enum class TimingFunction { Linear, EaseIn, EaseOut, EaseInEaseOut };
double applyTimingFunction(TimingFunction function, double progress);

// Steps an animation on a clock: the step receives the eased progress (0..1) about every
// frame interval and finally 1.0. Stop it early with cancel(); releasing the handle does not
// stop it.
class FrameAnimation {
public:
    using Step = std::function<void(double eased)>;
    static constexpr std::chrono::milliseconds kFrameInterval{16};

    static std::shared_ptr<FrameAnimation> start(std::shared_ptr<AnimationClock> clock, AnimationClock::Duration duration,
                                                 TimingFunction timing, Step step);
    void cancel();
    bool isRunning() const;

private:
    FrameAnimation() = default;
    void tick();

    std::shared_ptr<AnimationClock> clock_;
    AnimationClock::Duration begin_{0};
    AnimationClock::Duration duration_{0};
    TimingFunction timing_ = TimingFunction::Linear;
    Step step_;
    bool running_ = false;
    std::weak_ptr<FrameAnimation> self_;
};

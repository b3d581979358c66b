/*
 * Provides the program's real clock, a manual clock for tests, Bézier easing and a
 * self-rescheduling frame animation. The system clock reads the steady clock and hands blocks to
 * the main queue. The manual clock keeps blocks in a map sorted by due time, then by scheduling
 * sequence, and runs them only inside advance(). A FrameAnimation takes its progress from the
 * clock's now() at each tick and schedules the next tick itself. Each pending tick's captured
 * shared pointer is what keeps the animation alive.
 */
#include "UserInterface/Base/animation_clock.h"

#include "Foundation/dispatch_queue.h"

#include <algorithm>
#include <cmath>

namespace {

class SystemAnimationClock : public AnimationClock {
public:
    Duration now() const override
    {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
    }

    void schedule(Duration delay, std::function<void()> block) override
    {
        // Rounded up: a step never runs before its time.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay);
        // A delay under one millisecond, negative ones included, still goes through async, so the
        // block runs on a later turn and never on the caller's stack.
        if (milliseconds.count() <= 0) mainQueue().async(std::move(block));
        else mainQueue().asyncAfter(milliseconds, std::move(block));
    }
};

// Cubic Bézier timing curves with the control points of the usual named functions.
double bezier(double x1, double y1, double x2, double y2, double x)
{
    // One coordinate of a cubic Bézier whose end points are fixed at 0 and 1; a and b are the two
    // control points' values for that coordinate.
    auto curve = [](double a, double b, double t) {
        const double u = 1.0 - t;
        return 3.0 * u * u * t * a + 3.0 * u * t * t * b + t * t * t;
    };
    double low = 0.0;
    double high = 1.0;
    double t = x;
    // Bisection on t until the curve's x matches the given x. This works because x rises with t
    // when the control x values lie in 0..1. The y at that t is the eased value. For EaseInEaseOut
    // at x = 0.5, t converges to 0.5, and y = 0.375·0 + 0.375·1 + 0.125 = 0.5.
    for (int i = 0; i < 40; ++i) {
        t = (low + high) / 2.0;
        if (curve(x1, x2, t) < x) low = t;
        else high = t;
    }
    return curve(y1, y2, t);
}

}  // namespace

std::shared_ptr<AnimationClock> AnimationClock::system()
{
    // A function-local static, so every caller shares one clock, created on the first call.
    static const std::shared_ptr<AnimationClock> clock = std::make_shared<SystemAnimationClock>();
    return clock;
}

AnimationClock::Duration ManualAnimationClock::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualAnimationClock::schedule(Duration delay, std::function<void()> block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Negative delays clamp to 0, so nothing falls due before now. The sequence number breaks
    // ties, so blocks due at equal times keep their scheduling order and their keys never collide.
    queue_.emplace(std::make_pair(now_ + std::max(delay, Duration(0)), sequence_++), std::move(block));
}

void ManualAnimationClock::advance(Duration duration)
{
    Duration end;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        end = now_ + duration;
    }
    // The lock is dropped before each block runs, so a block may call schedule() or now(). A block
    // it schedules that falls due by the end is picked up on a later pass. Time is set to each
    // block's due time first, so the block sees its own moment.
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty() || queue_.begin()->first.first > end) {
                now_ = end;
                return;
            }
            auto first = queue_.begin();
            now_ = first->first.first;
            block = std::move(first->second);
            queue_.erase(first);
        }
        if (block) block();
    }
}

std::size_t ManualAnimationClock::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

double applyTimingFunction(TimingFunction function, double progress)
{
    const double x = std::clamp(progress, 0.0, 1.0);
    // The end points come back exactly as 0 and 1, without bisection error.
    if (x <= 0.0 || x >= 1.0) return x;
    switch (function) {
    case TimingFunction::Linear: return x;
    case TimingFunction::EaseIn: return bezier(0.42, 0.0, 1.0, 1.0, x);
    case TimingFunction::EaseOut: return bezier(0.0, 0.0, 0.58, 1.0, x);
    case TimingFunction::EaseInEaseOut: return bezier(0.42, 0.0, 0.58, 1.0, x);
    }
    // Reached only for a value outside the enum's four cases.
    return x;
}

std::shared_ptr<FrameAnimation> FrameAnimation::start(std::shared_ptr<AnimationClock> clock, AnimationClock::Duration duration,
                                                      TimingFunction timing, Step step)
{
    std::shared_ptr<FrameAnimation> animation(new FrameAnimation());
    animation->clock_ = clock ? std::move(clock) : AnimationClock::system();
    animation->begin_ = animation->clock_->now();
    animation->duration_ = duration;
    animation->timing_ = timing;
    animation->step_ = std::move(step);
    animation->running_ = true;
    animation->self_ = animation;
    // The first frame shows the start state at once; the scheduled ticks keep the animation
    // alive until it ends.
    if (animation->step_) animation->step_(0.0);
    auto keep = animation;
    // The first tick waits one frame interval, or the whole duration when that is shorter. A 10 ms
    // animation ticks once, at 10 ms, and gets 1.0.
    animation->clock_->schedule(std::min<AnimationClock::Duration>(kFrameInterval, duration), [keep] { keep->tick(); });
    return animation;
}

void FrameAnimation::cancel()
{
    // Only clears the flag; the pending tick still runs, returns at once, and drops its strong
    // reference.
    running_ = false;
}

bool FrameAnimation::isRunning() const
{
    return running_;
}

void FrameAnimation::tick()
{
    if (!running_) return;
    const auto elapsed = clock_->now() - begin_;
    // A zero or negative duration finishes at the first tick. Otherwise, with 100 ms and 40 ms
    // elapsed, progress is 0.4.
    const double progress = duration_.count() <= 0 ? 1.0 : static_cast<double>(elapsed.count()) / static_cast<double>(duration_.count());
    if (progress >= 1.0) {
        running_ = false;
        if (step_) step_(1.0);
        return;
    }
    if (step_) step_(applyTimingFunction(timing_, progress));
    // self_ is weak, so it does not keep the animation alive by itself. It yields the strong
    // reference that the next tick captures.
    auto keep = self_.lock();
    if (!keep) return;
    // Caps the next delay so the last tick lands on the end. With 100 ms and 96 ms elapsed, the
    // next tick comes in 4 ms, not 16.
    const auto remaining = duration_ - elapsed;
    clock_->schedule(std::min<AnimationClock::Duration>(kFrameInterval, remaining), [keep] { keep->tick(); });
}

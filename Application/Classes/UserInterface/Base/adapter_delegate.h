#pragma once

#include "Foundation/dispatch_queue.h"

#include <atomic>
#include <memory>
#include <utility>

// The main-thread delegate of a row adapter whose passes run on a queue of its own. The
// delegate and the adapter sit behind a holder that the queued main-thread calls share, so
// that a call arriving after the adapter went away, or after the delegate was taken off,
// finds nothing to call. The delegate has adapterDidIndex and adapterDidUpdate.
template <typename Adapter, typename Delegate, typename Values>
class AdapterDelegate {
public:
    explicit AdapterDelegate(Adapter* adapter) : holder_(std::make_shared<Holder>()) { holder_->adapter = adapter; }

    void set(Delegate* delegate) { holder_->delegate = delegate; }
    // From the adapter's destructor: the calls still queued find no one.
    void detach()
    {
        holder_->delegate = nullptr;
        holder_->adapter = nullptr;
    }

    // Hands the rows to the delegate on the main thread: the indexing pass's or an update's.
    // Queued rather than waited for: the main thread may be waiting for the adapter's queue
    // (while it destroys the adapter), and the main queue keeps the passes' order.
    void notify(bool indexed, Values objectValues) const
    {
        runOnMain([holder = holder_, indexed, objectValues = std::move(objectValues)] {
            Delegate* delegate = holder->delegate.load();
            Adapter* adapter = holder->adapter.load();
            if (!delegate || !adapter) return;
            if (indexed) {
                delegate->adapterDidIndex(adapter, objectValues);
            } else {
                delegate->adapterDidUpdate(adapter, objectValues);
            }
        });
    }

private:
    struct Holder {
        std::atomic<Delegate*> delegate{nullptr};
        std::atomic<Adapter*> adapter{nullptr};
    };
    std::shared_ptr<Holder> holder_;
};

// The database object's own work in SQLAlchemy's pool, entered again by a
// signal handler or a finaliser on the same thread. Included by
// mysql_database.hpp only.
#pragma once

#include "toolkit/toolkit.hpp"

#include <thread>
#include <unordered_map>
#include <utility>

namespace vx::mysql {

// SQLAlchemy's pool is not made to be entered again half way through (a
// queue emptied between its check and its pop): a close() called on a thread
// in the middle of such work is put off until that thread's work is done.
// Guarded by the GIL.
class PoolWork {
public:
    // This thread is in the middle of pool work.
    bool here() const { return in_.count(std::this_thread::get_id()) != 0; }

    void defer_close() { close_deferred_ = true; }

    // A forked child: the parent's threads, and its close(), are not the child's.
    void forget() {
        in_.clear();
        close_deferred_ = false;
    }

    // Runs `work`, which enters the pool, with this thread noted as in it;
    // then `close` if a close() was deferred meanwhile, once no work of this
    // thread is, and once only: one deferred while it runs waits for the
    // next end. What `close` raises reaches the work's caller.
    template <typename Work, typename Close>
    void run(Work &&work, Close &&close) {
        const std::thread::id me = std::this_thread::get_id();
        struct Note {
            std::unordered_map<std::thread::id, int> &in;
            std::thread::id me;
            // Not on a thread that the interpreter ends inside the work: it
            // has no GIL here, and other such threads unwind at the same time.
            ~Note() {
                seams::on_destruction([&] {
                    if (--in[me] == 0) in.erase(me);
                });
            }
        };
        {
            ++in_[me];
            Note note{in_, me};
            std::forward<Work>(work)();
        }
        if (!close_deferred_ || closing_deferred_ || in_.count(me)) return;
        close_deferred_ = false;
        closing_deferred_ = true;
        struct Done {
            bool &flag;
            ~Done() {
                seams::on_destruction([&] { flag = false; });  // as Note: the GIL guards it
            }
        } done{closing_deferred_};
        std::forward<Close>(close)();
    }

private:
    std::unordered_map<std::thread::id, int> in_;  // threads in pool work, how deep
    bool close_deferred_ = false;                  // a close() waits for the end of such work
    bool closing_deferred_ = false;                // and is being run
};

}  // namespace vx::mysql

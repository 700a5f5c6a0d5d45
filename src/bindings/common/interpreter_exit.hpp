#pragma once

// Native work with the interpreter lock released, on a thread the
// interpreter may end while the work runs.
//
// An exiting interpreter ends each daemon thread that asks for its lock back
// by unwinding the thread's stack (a forced unwind, which no handler may keep).
// A thread that asks only after the interpreter has gone aborts the process
// instead; so the lock is asked for only while the interpreter still runs,
// and otherwise the thread ends itself the same way, once its own workers
// are joined.
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace linkgen {

// Thrown by interpreter_lock() when the interpreter has begun to exit: it
// stops a call like any failure, and run_without_lock turns it into the end
// of the thread.
struct InterpreterEnding : std::exception {
    const char* what() const noexcept override { return "the interpreter is exiting"; }
};

// True once the interpreter has begun to exit; needs no lock.
inline bool interpreter_is_ending() { return Py_IsFinalizing() != 0 || Py_IsInitialized() == 0; }

// Takes the lock for a scope, from a thread that released it with
// run_without_lock.
class InterpreterLock {
   public:
    InterpreterLock() {
        if (interpreter_is_ending()) {
            throw InterpreterEnding();
        }
        acquire.emplace();
    }

   private:
    std::optional<pybind11::gil_scoped_acquire> acquire;
};

// Runs work() with the lock released and takes it back after, unless the
// interpreter exits meanwhile: then this thread ends without it.
template <class Work>
void run_without_lock(Work&& work) {
    pybind11::gil_scoped_release release;
    auto end_thread = [&release]() {
        release.disarm();
        PyThread_exit_thread();
    };
    try {
        std::forward<Work>(work)();
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        // Ended within the work as it asked for the lock: asking once more
        // on the way out would end it again within this unwinding.
        release.disarm();
        throw;
#endif
    } catch (const InterpreterEnding&) {
        end_thread();
    } catch (...) {
        if (interpreter_is_ending()) {
            end_thread();
        }
        throw;
    }
    if (interpreter_is_ending()) {
        end_thread();
    }
}

}  // namespace linkgen

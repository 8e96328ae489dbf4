#pragma once
// Counts the calls into a backend's callers' code (library handlers, Handler calls, the tasks
// they start) while they run, so that the backend's clean-up can end them: once closed, nothing
// more enters, and Close returns only when every call that had entered has left, but those the
// calling thread itself is inside of: a Handler that runs the clean-up cannot wait for itself.
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace camdrv::mq {

class Gate {
 public:
  // Entered (Admit true) for its life; a scope that could not enter does nothing.
  class Scope {
   public:
    explicit Scope(Gate& g) : Scope(g, g.Admit()) {}
    // For a task whose entry was admitted where it was started.
    static Scope Adopt(Gate& g) { return Scope(g, true); }
    ~Scope();
    Scope(Scope&& o) noexcept : gate_(o.gate_), entered_(std::exchange(o.entered_, false)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    Scope(Gate& g, bool entered);
    Gate& gate_;
    bool entered_;
  };

  // One more entry unless closed.
  bool Admit();
  void Leave();
  // Closes for good and waits as said at the top of this file.
  void Close();

 private:
  // Per thread: how many scopes of each gate it is inside of (no entry for none).
  static thread_local std::map<const Gate*, int> depth_;

  std::mutex mu_;
  std::condition_variable idle_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace camdrv::mq

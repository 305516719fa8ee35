// Scratch: a thread's buffers reused from call to call on a hot path, lent out by a lease so that
// a call that re-enters itself on the same thread never writes into the buffer its outer call is
// still using.
//
//   thread_local utils::Scratch<std::string> tLine(64 << 10);  // keeps at most 64 KiB between uses
//   auto lease = tLine.Take();
//   std::string& buf = *lease;  // as its last user left it: clear it first
//
// While a lease lives, a nested Take on the same thread gets another buffer: each depth of
// nesting keeps its own, so a path that re-enters itself (a bus delivering synchronously to a
// subscriber that writes again) allocates nothing either once its buffers have grown. Leases are
// scoped objects and end in the reverse order of their Take.
//
// With a bound (`keep`), a buffer that grew past it is dropped when its lease ends, so that a rare
// huge line does not stay resident on every thread that once wrote one. A std::string (anything
// with capacity()) is dropped whole; a record of several buffers is bounded by a
// TrimScratch(Record&, size_t keep) beside it, found by argument-dependent lookup.
//
// Threading: a Scratch belongs to one thread: declare it thread_local.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace utils {

// Drops a buffer that grew past `keep` bytes. Made afresh in place: assigning an empty one
// would keep the storage (a std::string moved from a short one copies into its own).
template <class T>
requires requires(const T& t) { t.capacity(); } && std::is_nothrow_default_constructible_v<T>
void TrimScratch(T& buf, size_t keep) {
  if (buf.capacity() <= keep) return;
  std::destroy_at(&buf);
  std::construct_at(&buf);
}

template <class T>
concept Trimmable = requires(T& t, size_t keep) {
  TrimScratch(t, keep);
};

template <class T>
class Scratch;

// One buffer of a Scratch, lent until the lease ends. The type may be named where T is still
// incomplete (a header holding a lease of a record its source file defines).
template <class T>
class ScratchLease {
 public:
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  T& operator*() const { return *buf_; }
  T* operator->() const { return buf_; }

 private:
  friend class Scratch<T>;
  ScratchLease(Scratch<T>& owner, T& buf) : owner_(&owner), buf_(&buf) {}

  Scratch<T>* owner_;
  T* buf_;
};

template <class T>
class Scratch {
 public:
  // Buffers keep whatever they grew to.
  Scratch() = default;
  // Buffers that grew past `keep` bytes are dropped when their lease ends.
  explicit Scratch(size_t keep) requires Trimmable<T> : keep_(keep) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Lends the buffer of the current depth; until the lease ends, Take lends the next one.
  [[nodiscard]] ScratchLease<T> Take() {
    T& buf = Next();
    ++depth_;
    return ScratchLease<T>(*this, buf);
  }

  // The buffer the next Take lends, without lending it: for a result that must outlive the call
  // that made it in the buffer, until its reader takes the lease (a parsed document that stays
  // valid while it is read, and is replaced by the next parse at the same depth).
  T& Next() {
    if (depth_ == 0) return first_;
    while (deeper_.size() < depth_) deeper_.push_back(std::make_unique<T>());
    return *deeper_[depth_ - 1];
  }

  // Leases in force on this thread.
  size_t Depth() const { return depth_; }

 private:
  friend class ScratchLease<T>;
  void release(T& buf) {
    --depth_;
    if constexpr (Trimmable<T>) {
      if (keep_ != 0) TrimScratch(buf, keep_);
    }
  }

  size_t keep_ = 0;
  size_t depth_ = 0;
  T first_;
  std::vector<std::unique_ptr<T>> deeper_;  // by depth - 1; each stays where it is as more come
};

template <class T>
ScratchLease<T>::~ScratchLease() {
  owner_->release(*buf_);
}

}  // namespace utils

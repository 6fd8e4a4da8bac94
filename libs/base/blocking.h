#pragma once
// A hint, given by a thread that is about to sleep for as long as others
// make it (a lock held by another writer, a commit others do for it): the
// thread may hold work that others wait for meanwhile (an I/O loop whose
// other connections it serves), and hands that on first. Whoever runs
// such a thread sets the hook for it; elsewhere the hint does nothing.
namespace taskwren {

inline thread_local void (*t_before_blocking)() = nullptr;

inline void BeforeBlocking() {
  if (auto hook = t_before_blocking) hook();
}

}  // namespace taskwren

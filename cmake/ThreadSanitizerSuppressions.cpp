// What ThreadSanitizer leaves unreported in every program of a tree built
// with it (the suites, their child programs, the simulator), however the
// program is run: the test command, scripts/soak or by hand.
//
// The C library's release of the thread-local blocks of a library loaded at
// run time (LoadLibrary: the service and ASIO libraries). Each thread that
// touches such a library's thread-local variables gets a block of its own,
// allocated on first use; once the thread has ended, the C library frees
// that block later, from another thread (as it recycles ended threads'
// stacks), ordered by a lock of its own that the sanitizer does not see. The
// sanitizer then reports the ended thread's last write to its variable
// against that free (seen once, at a suite's exit: the write by a service
// library thread of its "in callback" mark, the free in
// __GI__dl_deallocate_tls). Only a report with the C library's own function
// in a stack is matched, by its whole name.
extern "C" const char* __tsan_default_suppressions() {
  return "race:^_dl_deallocate_tls$\n"
         "race:^__GI__dl_deallocate_tls$\n";
}

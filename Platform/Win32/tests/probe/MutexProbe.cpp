// A second process for the named-mutex tests: makes the mutex named by its
// argument, says on its standard output whether it was the first ("first")
// or not ("exists"), and holds it until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "SynchApi.h"
#include "TextEncoding.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::u16string name = WinTypes::Utf8ToUtf16(argv[1]);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  const bool first = GetLastError() != ERROR_ALREADY_EXISTS;
  std::printf("%s\n", mutex == nullptr ? "failed" : first ? "first" : "exists");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

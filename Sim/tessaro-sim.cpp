// tessaro-sim: plugs the virtual Tessaro into the simulated machine, loads the
// driver and runs what the system can do so far, printing a short report.
#include <cstdio>

int main() {
  std::printf("tessaro-sim: the simulated machine\n");
  return 0;
}

// bix_players FILE N: makes a bix.db with the bot's row and N players (see
// workload.h), for the benchmarks and for trying things by hand.
#include <cstdio>
#include <string>

#include "workload.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bix_players FILE N\n");
    return 2;
  }
  std::string err;
  if (!bix::bench::MakePlayersFile(argv[1], std::stoll(argv[2]), err)) {
    std::fprintf(stderr, "bix_players: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

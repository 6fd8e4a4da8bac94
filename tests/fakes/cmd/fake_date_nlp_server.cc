// The scriptable date-parsing fake as a process, for tests written outside
// C++: answers every parse request with one time point, prints its base URL
// on the first line of standard output and ends when standard input closes.
//
//   taskwren_fake_date_nlp_server "2030-01-02 15:00:00"
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/fakes/fake_date_nlp.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <time point YYYY-MM-DD HH:MM:SS>\n", argv[0]);
    return 2;
  }
  taskwren::fakes::FakeDateNLP fake;
  fake.SetDefault(taskwren::fakes::FakeDateNLP::Result("time_point", {argv[1]}));
  std::cout << fake.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

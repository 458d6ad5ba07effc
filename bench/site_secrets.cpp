// The site projects' secret scan over one tree, for bench/site_secrets.py,
// which times it as a whole process against grep: prints the findings count.
#include <cstdio>

#include "sitebuilder/secret.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: site_secrets_bench DIR\n");
    return 2;
  }
  const auto result = sellbox::sitebuilder::ScanSecretHygiene(argv[1]);
  std::printf("%zu\n", result.findings.size());
  return 0;
}

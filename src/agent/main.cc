#include <cstdio>

int main() {
  std::fputs("tervak-enforcer: not built yet\n", stderr);
  return 1;
}

#include <cstdio>

int main() {
  std::fprintf(stderr, "Usage of camera-driver:\n");
  return 2;
}

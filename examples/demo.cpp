#include <cstdio>
int main() { std::printf("MPM demo\n"); return 0; }

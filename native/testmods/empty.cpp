// A valid shared library that exports no qb function at all.
namespace {
[[maybe_unused]] int unexportedHelper(int value) { return value * 2; }
}  // namespace

int notAQbFunction(int value);
int notAQbFunction(int value) { return unexportedHelper(value); }

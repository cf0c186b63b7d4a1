// One visitor made of several lambdas, for dispatching a parsed command (a variant with one
// alternative per subcommand) to its body: `std::visit(Overloaded{[](const A&) {...}, ...}, v)`.
// A subcommand without its lambda does not compile.
#pragma once

namespace tervak::cli {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for clang 14, which does not deduce an aggregate's template arguments.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tervak::cli

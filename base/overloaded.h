#pragma once
// One visitor for std::visit from several lambdas, one per alternative.

namespace tarvo {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace tarvo

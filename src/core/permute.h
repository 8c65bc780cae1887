// Moving every element of an array to its given place, in place, so that a large array
// is never held twice: the walk over the permutation's cycles that the image's entries
// and its watched records share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zantor {

// Element i goes to place places[i]; `places` is a permutation of 0..places.size()-1.
// One cycle at a time: the element carried takes the place it goes to and carries on
// with the one that was there, until the cycle is back where it began. A cycle goes
// through the array in no order, each step's place known only from the step before; the
// elements a few steps ahead are asked of the memory early (`prefetch(i)`), so that the
// steps do not wait for it one after the other. `take(i)` starts carrying element i;
// `exchange(k)` puts the carried element at k and carries the one that was there.
// Throws std::bad_alloc.
template <typename Take, typename Exchange, typename Prefetch>
void move_to_places(const std::vector<uint32_t>& places, Take take, Exchange exchange,
                    Prefetch prefetch) {
  constexpr size_t kAhead = 8;
  std::vector<bool> done(places.size());
  for (size_t start = 0; start < places.size(); ++start) {
    if (done[start] || places[start] == start) continue;
    take(start);
    size_t ahead = start;
    for (size_t n = 0; n < kAhead; ++n) prefetch(ahead = places[ahead]);
    for (size_t k = places[start];; k = places[k]) {
      done[k] = true;
      exchange(k);
      if (k == start) break;
      prefetch(ahead = places[ahead]);
    }
  }
}

}  // namespace zantor

/*
 * Defines the constructors and destructor of KvxTransfer and instantiates the class for float and
 * double on GridTraits. The copy constructor copies the bins through Transfer but starts with an
 * empty scratch cache, while the move constructor takes both the bins and the cache.
 */
#include "mpm/transfer/KvxTransfer.h"


namespace Tarnis {

template <class Traits, class Real>
KvxTransfer<Traits, Real>::KvxTransfer(int d) : degree(d), m_tileLevel(kTileLevel) {}

template <class Traits, class Real>
KvxTransfer<Traits, Real>::KvxTransfer(KvxTransfer const& other)
    : Transfer(other), m_scratch(), degree(other.degree), m_tileLevel(other.m_tileLevel) {}

template <class Traits, class Real>
KvxTransfer<Traits, Real>::KvxTransfer(KvxTransfer&& other)
    : Transfer(std::move(other)), m_scratch(std::move(other.m_scratch)), degree(other.degree),
      m_tileLevel(other.m_tileLevel) {}

template <class Traits, class Real>
KvxTransfer<Traits, Real>::~KvxTransfer() = default;

template class KvxTransfer<GridTraits, float>;
template class KvxTransfer<GridTraits, double>;

} // namespace Tarnis

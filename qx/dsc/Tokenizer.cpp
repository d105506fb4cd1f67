/*
 * Explicitly instantiates Tokenizer for the wide and narrow string types.
 */
#include "qx/dsc/Tokenizer.h"

namespace qx::dsc {

template class Tokenizer<WString>;
template class Tokenizer<NString>;

} // namespace qx::dsc

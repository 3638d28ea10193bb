#include "records/bounded_text_iarchive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/throw_exception.hpp>

// The archive templates are compiled here for the derived archive, as Boost's
// own archives are compiled inside its library.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

namespace boost::archive {
// Boost's bases keep their destructors protected and virtual by design.
// NOLINTBEGIN(cppcoreguidelines-virtual-class-destructor)
template class basic_text_iarchive<kestrel::bounded_text_iarchive>;
template class text_iarchive_impl<kestrel::bounded_text_iarchive>;
// NOLINTEND(cppcoreguidelines-virtual-class-destructor)
template class detail::archive_serializer_map<kestrel::bounded_text_iarchive>;
}  // namespace boost::archive

namespace kestrel {
namespace {

[[noreturn]] void refuse(const char* what) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error, what));
}

}  // namespace

bounded_text_iarchive::bounded_text_iarchive(std::istream& is, std::size_t input_size)
    : boost::archive::text_iarchive_impl<bounded_text_iarchive>(is, 0),
      start_(is.tellg()),
      input_size_(input_size) {
    if (start_ < 0) refuse("input position unknown");
    init();
}

std::size_t bounded_text_iarchive::remaining() {
    const std::streamoff pos = is.tellg();
    if (pos < start_) return 0;  // failed stream: nothing more can be read
    const auto used = static_cast<std::size_t>(pos - start_);
    return used < input_size_ ? input_size_ - used : 0;
}

void bounded_text_iarchive::load(std::string& s) {
    std::size_t size = 0;
    load(size);
    is.get();  // the single space between the length and the bytes
    if (size > remaining()) refuse("string longer than the remaining input");
    s.resize(size);
    if (size > 0 && !is.read(s.data(), static_cast<std::streamsize>(size)))
        refuse("string cut short");
}

void bounded_text_iarchive::load(boost::serialization::collection_size_type& count) {
    std::size_t n = 0;
    load(n);
    if (n > remaining() / 2) refuse("element count larger than the remaining input");
    count = boost::serialization::collection_size_type(n);
}

}  // namespace kestrel

#include "interface/CdTextValues.h"

#include <algorithm>

#include "disc/CdText.h"

namespace {

ImageCdTextFields FieldsOf(const CdTextFields& f) { return {f.title, f.performer, f.songwriter}; }

}  // namespace

ImageCdText ImageCdTextOf(const CdText& text) {
  ImageCdText out;
  out.disc = FieldsOf(text.disc);
  for (const CdTextFields& f : text.tracks) out.tracks.push_back(FieldsOf(f));
  out.badPacks = text.badPacks;
  return out;
}

bool ImageCdText::Empty() const {
  const auto blank = [](const ImageCdTextFields& f) {
    return f.title.empty() && f.performer.empty() && f.songwriter.empty();
  };
  return blank(disc) && std::all_of(tracks.begin(), tracks.end(), blank);
}

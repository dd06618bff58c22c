// The disc floor's CD-Text record made into the host's (CdTextReport.h): one conversion for the
// entries that show it, a disc in the drive and an image. Not for hosts: it names the record.
#pragma once

#include "interface/CdTextReport.h"

struct CdText;

ImageCdText ImageCdTextOf(const CdText& text);

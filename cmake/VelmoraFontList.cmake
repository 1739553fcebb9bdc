# The page's web fonts: package:weight of every face, normal style, and the subsets kept.
# The packages are pinned in fonts/package.json and its lock file.
set(VELMORA_FONT_PACKAGES work-sans sora)
set(VELMORA_FONT_VERSION 5.3.0)
set(VELMORA_FONT_FACES
  work-sans:300 work-sans:400 work-sans:500 work-sans:600 work-sans:700
  sora:500 sora:600 sora:700)
set(VELMORA_FONT_SUBSETS latin-ext latin)

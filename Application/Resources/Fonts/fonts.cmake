# The application's typeface, Open Sans from the system's fonts-open-sans package, built into
# a target as resources ":/Tavlo/Fonts/<name>.ttf" so the program does not depend on what
# the desktop has installed.
set(TAVLO_FONT_NAMES
  OpenSans-Bold OpenSans-BoldItalic OpenSans-ExtraBold OpenSans-ExtraBoldItalic
  OpenSans-Italic OpenSans-Light OpenSans-LightItalic OpenSans-Regular
  OpenSans-Semibold OpenSans-SemiboldItalic)

function(tavlo_add_font_resources target)
  set(files)
  foreach(name ${TAVLO_FONT_NAMES})
    find_file(TAVLO_FONT_${name} ${name}.ttf
      PATHS /usr/share/fonts/truetype/open-sans /usr/share/fonts/opentype/open-sans
      NO_DEFAULT_PATH)
    if(NOT TAVLO_FONT_${name})
      message(FATAL_ERROR "Font ${name}.ttf not found: install the fonts-open-sans package")
    endif()
    set_source_files_properties(${TAVLO_FONT_${name}} PROPERTIES QT_RESOURCE_ALIAS ${name}.ttf)
    list(APPEND files ${TAVLO_FONT_${name}})
  endforeach()
  qt_add_resources(${target} tavlo_fonts PREFIX /Tavlo/Fonts FILES ${files})
endfunction()

# The interface's texts, one JSON object of key -> English text, built into a target as the
# resource ":/Tavlo/Texts/Localizable.json".
function(tavlo_add_text_resources target)
  set(table ${PROJECT_SOURCE_DIR}/Application/Resources/Texts/Localizable.json)
  set_source_files_properties(${table} PROPERTIES QT_RESOURCE_ALIAS Localizable.json)
  qt_add_resources(${target} tavlo_texts PREFIX /Tavlo/Texts FILES ${table})
endfunction()

# Writes the shells' completion scripts, which morvane-users makes from its
# own command table, into OUT: bash's, zsh's and fish's under the names each
# shell looks for.
#   cmake -DPROGRAM=path/to/morvane-users -DOUT=dir -P completions.cmake
file(MAKE_DIRECTORY "${OUT}")
foreach(pair "complete-bash=morvane-users" "complete-zsh=_morvane-users" "complete-fish=morvane-users.fish")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 kind)
  list(GET pair 1 name)
  execute_process(COMMAND "${PROGRAM}" --generate ${kind}
    OUTPUT_FILE "${OUT}/${name}.new" COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${OUT}/${name}.new" "${OUT}/${name}")
endforeach()

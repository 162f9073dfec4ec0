// PROVISIONAL stub, replaced by the command-line front end.

# Files every oxazorv end-to-end case needs in the root's data folder ($DATA).
# A placeholder: with insecure transport no token is made from it, but the file must be there.
echo '{}' >"$DATA/service-account.json"

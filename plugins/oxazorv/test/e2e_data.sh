# Files every oxazorv end-to-end case needs in the root's data folder ($DATA): the credentials
# file, a placeholder, since with insecure transport no token is made from it.
echo '{}' >"$DATA/service-account.json"

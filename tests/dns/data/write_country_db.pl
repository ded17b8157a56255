# Writes the small country databases the fallback-filter tests read:
#   write_country_db.pl OUT.mmdb 4|6
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $version) = @ARGV;
my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',
             continent => 'map', code => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => $version, record_size => 24, database_type => 'Test-Country', languages => ['en'],
  description => {en => 'test countries'}, map_key_type_callback => sub { $types{$_[0]} });
$tree->insert_network('1.0.0.0/24', {country => {iso_code => 'CN'}});
$tree->insert_network('2.0.0.0/24', {country => {iso_code => 'US'}});
$tree->insert_network('3.0.0.0/24', {continent => {code => 'EU'}});
$tree->insert_network('4.0.0.0/24', {country => {names => {en => 'Nowhere'}}});
$tree->insert_network('5.0.0.0/24', {country => {iso_code => 'cn'}});
if ($version == 6) {
  $tree->insert_network('2a01:1::/48', {country => {iso_code => 'CN'}});
  $tree->insert_network('2a01:2::/48', {country => {iso_code => 'DE'}});
}
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh or die "close $out: $!";
